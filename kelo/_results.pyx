# cython: language_level=3
"""New arrays for kelo's results.

A large result is written into memory that the system hands out page by page,
zeroing each page as it is first touched: that costs about as much again as
computing the harmonics. So large results come from kelo's OutputPool, through
a NumPy memory handler: when such an array is freed, its memory is kept, with
its pages marked free to the system, and the next large result of about the
same size reuses it as fast as a caller's own ``out=`` array.
"""

from cpython.pycapsule cimport PyCapsule_New
from libc.stdint cimport SIZE_MAX
from libc.string cimport memset, strcpy

cimport numpy as cnp
from kelo._core cimport OutputPool, kStreamingBytes

import math

import numpy as np

cnp.import_array()


cdef void* acquire(void* pool, size_t size) noexcept nogil:
    return (<OutputPool*>pool).acquire(size)


cdef void* acquire_zeroed(void* pool, size_t count, size_t size) noexcept nogil:
    if size != 0 and count > SIZE_MAX // size:
        return NULL
    cdef void* block = (<OutputPool*>pool).acquire(count * size)
    if block != NULL:
        memset(block, 0, count * size)
    return block


cdef void* resize(void* pool, void* block, size_t size) noexcept nogil:
    return (<OutputPool*>pool).resize(block, size)


cdef void release(void* pool, void* block, size_t size) noexcept nogil:
    (<OutputPool*>pool).release(block)


# Never deleted: arrays from it may outlive this module.
cdef OutputPool* outputs = new OutputPool()
cdef cnp.PyDataMem_Handler handler
strcpy(handler.name, b"kelo_output_pool")
handler.version = 1
handler.allocator.ctx = outputs
handler.allocator.malloc = acquire
handler.allocator.calloc = acquire_zeroed
handler.allocator.realloc = resize
handler.allocator.free = release
# Each array keeps a reference to the handler that allocated it.
cdef object pooled = PyCapsule_New(&handler, "mem_handler", NULL)


cdef object new_result(tuple shape, dtype):
    """An uninitialised C-contiguous array of `shape` and `dtype`, for a result that will
    be written whole; from the pool if it is large enough to be written to memory."""
    dtype = np.dtype(dtype)
    if math.prod(shape) * dtype.itemsize < kStreamingBytes:
        return np.empty(shape, dtype)
    # The handler is a context variable: this thread's and this context's only.
    previous = cnp.PyDataMem_SetHandler(pooled)
    try:
        return np.empty(shape, dtype)
    finally:
        cnp.PyDataMem_SetHandler(previous)
