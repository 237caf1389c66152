cdef object new_result(tuple shape, dtype)
