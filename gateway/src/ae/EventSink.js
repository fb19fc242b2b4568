// The gateway's IOPCEventSink object: the calls TessalyRun makes with the events of its subscription.
"use strict";

const { fromBus } = require("../bus/Variant");
const { RETURNED_ATTRIBUTES } = require("./AeSession");

const INTERFACE = "com.dalmoret.OPC.IOPCEventSink";
const SELECTED = new Map(RETURNED_ATTRIBUTES);

// One event record of the bus as an object; attributes maps each selected attribute ID to its value
// (undefined for VT_EMPTY).
function decodeEvent(record) {
  const [changeMask, newState, source, time, message, eventType, category, severity, condition, subCondition, quality, ,
    ackRequired, activeTime, cookie, values, actor] = record;
  const attributes = new Map();
  (SELECTED.get(category) || []).forEach((id, i) => {
    if (i < values.length) attributes.set(id, fromBus(values[i]).value ?? undefined);
  });
  return {
    changeMask, newState, source, time: BigInt(time), message, eventType, category, severity, condition, subCondition,
    quality, ackRequired, activeTime: BigInt(activeTime), cookie, attributes, actor,
  };
}

// onEvents(clientSubscription, events, refresh, lastRefresh) gets each OnEvent call, decoded.
function eventSink(onEvents) {
  return {
    interface: INTERFACE,
    methods: {
      OnEvent(clientSubscription, refresh, lastRefresh, records) {
        try {
          onEvents(clientSubscription, records.map(decodeEvent), refresh, lastRefresh);
        } catch (error) {
          // A fault of ours must not travel back to the server as a failed callback.
          console.error(`tessaly-ua: events not applied: ${error.message}`);
        }
        return 0;
      },
    },
  };
}

module.exports = { eventSink, decodeEvent };
