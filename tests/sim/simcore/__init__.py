"""Core of the device simulator: usbmux daemon, lockdown, TLS, faults and the request log."""
