# Refuses a libwebp copy that still calls the system allocator: every
# allocation of the decoder must be charged to the validation's budget.
# usage: cmake -DNM=nm -DOBJECT=libwebp_hooked.o -P check_webp_copy.cmake
execute_process(COMMAND ${NM} -u ${OBJECT} OUTPUT_VARIABLE undefined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} -u ${OBJECT} failed")
endif()
set(escaped)
foreach(name malloc calloc realloc free posix_memalign aligned_alloc memalign valloc strdup strndup)
  if(undefined MATCHES "(^|\n) *U ${name}(@[^\n]*)?(\n|$)")
    list(APPEND escaped ${name})
  endif()
endforeach()
if(escaped)
  message(FATAL_ERROR "the libwebp copy still calls ${escaped}")
endif()
