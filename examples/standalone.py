"""A minimal standalone host: imports the core and prints what a host reads."""

import core


def enumerations(namespace, prefix=""):
    for name, value in vars(namespace).items():
        if name.startswith("__"):
            continue
        path = f"{prefix}{name}"
        if isinstance(value, type):
            yield from enumerations(value, path + ".")
        else:
            yield path, value


def main():
    print("core version:", ".".join(map(str, core.version)))
    print("Constants:")
    for path, value in enumerations(core.Constants, "Constants."):
        print(f"  {path} = {value!r}")


if __name__ == "__main__":
    main()
