#!/usr/bin/env node
// The Sparkplug tests' primary host application, on Eclipse Tahu's payload
// codec (sparkplug-payload) and the mqtt client: an implementation of its
// own, so that what the daemon publishes is read by other code than the
// daemon's.
//
//   node host.js PORT USER HOST_ID
//
// The password comes on standard input's first line. Every message under
// spBv1.0/ goes to standard output as one JSON line {"topic", "retain",
// "payload"}: the payload decoded (its 64-bit numbers as plain numbers),
// or the STATE's JSON as it came. Further lines of standard input are
// orders, each answered by {"done": N} once the broker has taken it:
//   {"state": true|false}                      this host's retained STATE
//   {"topic": T, "payload": {...}}             a Sparkplug payload, encoded here
// The host's will is its STATE offline, as a primary host's is.
'use strict';

const readline = require('readline');
const mqtt = require('mqtt');
const sparkplug = require('sparkplug-payload').get('spBv1.0');

const [port, user, hostId] = process.argv.slice(2);
const stateTopic = `spBv1.0/STATE/${hostId}`;
const lines = readline.createInterface({ input: process.stdin });
let client = null;
let count = 0;

function plain(value) {
    // protobufjs' Long: {low, high, unsigned}.
    if (value && typeof value === 'object' && typeof value.low === 'number' && typeof value.high === 'number')
        return value.high * 4294967296 + (value.low >>> 0);
    if (Array.isArray(value))
        return value.map(plain);
    if (value && typeof value === 'object' && !(value instanceof Uint8Array)) {
        const out = {};
        for (const [k, v] of Object.entries(value))
            out[k] = plain(v);
        return out;
    }
    return value;
}

function say(object) {
    process.stdout.write(JSON.stringify(object) + '\n');
}

function state(online) {
    return JSON.stringify({ online, timestamp: Date.now() });
}

function connect(password) {
    client = mqtt.connect({
        host: '127.0.0.1', port: Number(port), username: user, password, protocolVersion: 4, clean: true,
        clientId: `test-host-${process.pid}`, reconnectPeriod: 1000,
        will: { topic: stateTopic, payload: state(false), qos: 1, retain: true },
    });
    client.on('connect', () => {
        client.subscribe('spBv1.0/#', { qos: 1 }, (error) => {
            if (error)
                throw error;
            say({ ready: true });
        });
    });
    client.on('message', (topic, payload, packet) => {
        let decoded;
        if (topic.startsWith('spBv1.0/STATE/')) {
            decoded = JSON.parse(payload.toString());
        } else {
            try {
                decoded = plain(sparkplug.decodePayload(payload));
            } catch (error) {
                decoded = { undecodable: String(error) };
            }
        }
        say({ topic, retain: packet.retain, bytes: payload.length, payload: decoded });
    });
    client.on('error', (error) => process.stderr.write(`host: ${error}\n`));
}

lines.on('line', (line) => {
    if (client === null) {
        connect(line);
        return;
    }
    const order = JSON.parse(line);
    const n = ++count;
    const done = (error) => {
        if (error)
            throw error;
        say({ done: n });
    };
    if ('state' in order)
        client.publish(stateTopic, state(order.state), { qos: 1, retain: true }, done);
    else
        client.publish(order.topic, Buffer.from(sparkplug.encodePayload(order.payload)), { qos: 1 }, done);
});
lines.on('close', () => {
    if (client)
        client.end(false, () => process.exit(0));
    else
        process.exit(0);
});
