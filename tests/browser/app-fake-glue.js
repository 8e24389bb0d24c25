// Test double of the core's glue script: the same createKorvexCore factory, with scripted korvex* functions.
// Its texts, refusals and event order are checked against the real core's by the table in
// lib/core-contract.mjs (core.test.mjs runs it against both).
/* eslint-disable no-var */
var createKorvexCore = function (moduleArg) {
  'use strict';
  return new Promise(function (resolve, reject) {
    /** Deterministic stand-in for a fingerprint: 16 hex digits of an FNV-1a hash of the export. */
    function fingerprintOf(hex) {
      var h1 = 0x811c9dc5,
        h2 = 0x01000193 ^ 0x5bd1e995;
      for (var i = 0; i < hex.length; i++) {
        h1 = Math.imul(h1 ^ hex.charCodeAt(i), 0x01000193) >>> 0;
        h2 = Math.imul(h2 ^ hex.charCodeAt(i), 0x5bd1e995) >>> 0;
      }
      var s = ('00000000' + h1.toString(16)).slice(-8) + ('00000000' + h2.toString(16)).slice(-8);
      return s.slice(0, 4) + '-' + s.slice(4, 8) + '-' + s.slice(8, 12) + '-' + s.slice(12, 16);
    }

    var fake = {
      calls: [],
      current: null,
      session: false,
      failGenerate: '',
      // What the real core reports when korvexDisconnect closes its session.
      closedDetail: 'securechannel: reading frame header: securechannel: channel is closed or broken',
      // The largest message the channel takes, in UTF-8 bytes.
      maxMessage: 1048576,
      fingerprintOf: fingerprintOf,
      emit: function () {
        window.korvexEmit.apply(null, arguments);
      },
      /** Runs a handshake's worth of events and registers a session. */
      secure: function (peerFp, trust, role) {
        fake.emit('status', 'paired', role || 'client');
        fake.emit('peer', peerFp, trust);
        fake.emit('status', 'secured', role || 'client');
        fake.session = true;
      },
      connects: function () {
        return fake.calls.filter(function (c) {
          return c[0] === 'korvexConnect';
        });
      },
    };
    window.__fake = fake;

    function install() {
      window.korvexGenerateIdentity = function () {
        fake.calls.push(['korvexGenerateIdentity']);
        if (fake.failGenerate) return { error: fake.failGenerate };
        var bytes = crypto.getRandomValues(new Uint8Array(96));
        var hex = '';
        for (var i = 0; i < bytes.length; i++) hex += ('0' + bytes[i].toString(16)).slice(-2);
        fake.current = hex;
        return { hex: hex, fingerprint: fingerprintOf(hex) };
      };
      window.korvexLoadIdentity = function (hex) {
        hex = String(hex);
        fake.calls.push(['korvexLoadIdentity', hex]);
        if (hex.length % 2 !== 0 || /[^0-9a-fA-F]/.test(hex)) return { error: 'identity is not valid hex' };
        if (hex.length !== 192) {
          return { error: 'securechannel: private identity has length ' + hex.length / 2 + ', want 96' };
        }
        fake.current = hex.toLowerCase();
        return { fingerprint: fingerprintOf(fake.current) };
      };
      window.korvexConnect = function (relay, room, expected) {
        fake.calls.push(['korvexConnect', String(relay), String(room), String(expected)]);
        if (fake.current === null) fake.emit('error', 'call korvexInit first');
        else if (String(room).trim() === '') fake.emit('error', 'please enter a room name');
        else fake.emit('status', 'connecting');
        return null;
      };
      window.korvexSend = function (text) {
        text = String(text);
        fake.calls.push(['korvexSend', text]);
        if (!fake.session) return null;
        var bytes = new TextEncoder().encode(text).length;
        if (bytes > fake.maxMessage) fake.emit('notice', 'message-too-large', String(bytes));
        else fake.emit('message', text, 'out');
        return null;
      };
      window.korvexDisconnect = function () {
        fake.calls.push(['korvexDisconnect']);
        if (fake.session) {
          fake.session = false;
          fake.emit('status', 'closed', fake.closedDetail, '');
        }
        return null;
      };
      fake.emit('ready');
    }

    try {
      moduleArg.instantiateWasm({}, function (instance) {
        fake.instance = instance;
        install();
        resolve(moduleArg);
      });
    } catch (e) {
      reject(e);
    }
  });
};
