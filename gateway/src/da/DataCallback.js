// The gateway's IOPCDataCallback object, exported on its own bus connection and advised on its groups.
"use strict";

const dbus = require("dbus-next");
const { fromBus } = require("../bus/Variant");

class DataCallback extends dbus.interface.Interface {
  // onChange(clientGroup, entries) with entries [{ clientHandle, vt, value, quality, time, error }].
  constructor(onChange) {
    super("com.dalmoret.OPC.IOPCDataCallback");
    this.onChange = onChange;
  }

  OnDataChange(_transaction, clientGroup, _masterQuality, _masterError, items, values, qualities, times, errors) {
    const entries = items.map((clientHandle, i) => ({
      clientHandle,
      ...fromBus(values[i]),
      quality: qualities[i],
      time: BigInt(times[i]),
      error: errors[i],
    }));
    try {
      this.onChange(clientGroup, entries);
    } catch (error) {
      // A fault of ours must not travel back to the server as a failed callback.
      console.error(`tessaly-ua: data change not applied: ${error.message}`);
    }
    return 0;
  }

  OnReadComplete() {
    return 0;
  }

  OnWriteComplete() {
    return 0;
  }

  OnCancelComplete() {
    return 0;
  }
}

DataCallback.configureMembers({
  methods: {
    OnDataChange: { inSignature: "uuiiaua(qv)aqatai", outSignature: "i" },
    OnReadComplete: { inSignature: "uuiiaua(qv)aqatai", outSignature: "i" },
    OnWriteComplete: { inSignature: "uuiauai", outSignature: "i" },
    OnCancelComplete: { inSignature: "uu", outSignature: "i" },
  },
});

module.exports = { DataCallback };
