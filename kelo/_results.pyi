# Only C functions, which other modules cimport: nothing to see from Python.
