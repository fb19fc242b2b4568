// The gateway's IOPCDataCallback object: the calls TessalyRun makes on the sink advised on its groups.
"use strict";

const { fromBus } = require("../bus/Variant");

const INTERFACE = "com.dalmoret.OPC.IOPCDataCallback";

// The answers of the interface's methods (each returns its HRESULT); onChange(clientGroup, entries)
// gets each OnDataChange with entries [{ clientHandle, vt, value, quality, time, error }].
function dataCallback(onChange) {
  return {
    interface: INTERFACE,
    methods: {
      OnDataChange(_transaction, clientGroup, _masterQuality, _masterError, items, values, qualities, times, errors) {
        const entries = items.map((clientHandle, i) => ({
          clientHandle,
          ...fromBus(values[i]),
          quality: qualities[i],
          time: BigInt(times[i]),
          error: errors[i],
        }));
        try {
          onChange(clientGroup, entries);
        } catch (error) {
          // A fault of ours must not travel back to the server as a failed callback.
          console.error(`tessaly-ua: data change not applied: ${error.message}`);
        }
        return 0;
      },
      // The gateway makes no asynchronous calls; these only acknowledge.
      OnReadComplete: () => 0,
      OnWriteComplete: () => 0,
      OnCancelComplete: () => 0,
    },
  };
}

module.exports = { dataCallback };
