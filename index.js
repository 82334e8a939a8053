'use strict';
// Loads the native addon built by `npm install` (node-gyp) and exposes its
// seven members as they are.
module.exports = require('./build/Release/pixmill.node');
