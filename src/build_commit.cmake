# Writes OUTPUT with the build's commit and date. NUVO_BUILD_COMMIT is the
# 40-hex-digit commit of SOURCE_DIR, or empty when git is missing or
# SOURCE_DIR is not the top of a checkout (a source tree unpacked inside
# another repository must not report that repository's commit).
# NUVO_BUILD_DATE is DATE. The file changes only when a value does, so an
# unchanged tree rebuilds nothing.
set(commit "")
find_program(git_program git)
if(git_program)
  execute_process(COMMAND ${git_program} -C ${SOURCE_DIR} rev-parse --show-toplevel HEAD
    OUTPUT_VARIABLE lines OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  string(REPLACE "\n" ";" lines "${lines}")
  list(LENGTH lines count)
  if(NOT failed AND count EQUAL 2)
    list(GET lines 0 top)
    list(GET lines 1 head)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" source)
    if(top STREQUAL source AND head MATCHES "^[0-9a-f]+$")
      set(commit ${head})
    endif()
  endif()
endif()
set(text "#define NUVO_BUILD_COMMIT \"${commit}\"\n#define NUVO_BUILD_DATE \"${DATE}\"\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
