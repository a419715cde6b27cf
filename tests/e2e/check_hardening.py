"""Fails unless a Windows executable carries the hardening it is built with.

Read with pefile, a reader of its own, rather than the objdump that the
import check uses, so that one tool's misreading cannot pass both.

Usage: check_hardening.py EXE
"""
import sys

import pefile

# The loader flags, with the name the PE format gives each.
REQUIRED = {
    "IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE": "address space layout randomisation",
    "IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA": "randomisation over the 64-bit range",
    "IMAGE_DLLCHARACTERISTICS_NX_COMPAT": "no code run from data",
    "IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE": "Terminal Server awareness",
}

# What libssp's __stack_chk_fail says: present only when the stack guard's
# runtime is linked in, which the compiler asks for only when it guarded
# some function.
STACK_GUARD_MESSAGE = b"*** stack smashing detected ***"


def main(path):
    image = pefile.PE(path, fast_load=True)
    image.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]])
    failures = []
    flags = image.OPTIONAL_HEADER.DllCharacteristics
    print(f"DllCharacteristics 0x{flags:04x}")
    for name, meaning in REQUIRED.items():
        if flags & pefile.DLL_CHARACTERISTICS[name]:
            print(f"ok: {meaning} ({name})")
        else:
            failures.append(f"{path} lacks {meaning} ({name})")
    if any(STACK_GUARD_MESSAGE in section.get_data() for section in image.sections):
        print("ok: the stack guard's runtime is linked in")
    else:
        failures.append(f"{path} has no stack guard runtime")
    dlls = [entry.dll.decode().lower() for entry in getattr(image, "DIRECTORY_ENTRY_IMPORT", [])]
    if any(dll.startswith("libssp") for dll in dlls):
        failures.append(f"{path} needs the stack guard's DLL: {dlls}")
    for failure in failures:
        print("FAILED: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
