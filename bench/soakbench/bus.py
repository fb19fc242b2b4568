"""The server's names on the bus and the helpers every part of the soak uses to talk to it."""
NAME = "com.dalmoret.Tessaly35"
DA_CLASS = "/com/dalmoret/Tessaly35/class/F25BA388D0CA4274876B94094C6558B7"
OPC = "com.dalmoret.OPC."
COM = "com.dalmoret.COM."
CALL_TIMEOUT = 120.0  # seconds: a slow station and a loaded machine make device calls long


def hresult(value):
    return int(value) & 0xFFFFFFFF


def failed(hr):
    return hresult(hr) & 0x80000000 != 0


def method(connection, path, interface, name):
    """A method of an object of the server, called without introspection."""
    return connection.get_object(NAME, path, introspect=False).get_dbus_method(name, interface)
