"""Device services of the simulator, one module per service; see simcore/registry.py."""
