"""The example host's own checks: handed to the Api as its `checks` module,
so this folder becomes the locked check directory "Default"."""
