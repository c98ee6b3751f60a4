# cmake -DBIN=<brannock> -DMAN=<file> -DBASH=<file> -DZSH=<file> -P generate-docs.cmake
# Writes the program's man page and its bash and zsh completion scripts. Each file is replaced
# only once its text is complete, so a failed run leaves no half-written output behind.
# In a sanitizer build the program runs instrumented; leaks at exit are the unit tests' to find,
# not a reason to fail the build here.
if(DEFINED ENV{ASAN_OPTIONS})
  set(ENV{ASAN_OPTIONS} "$ENV{ASAN_OPTIONS}:detect_leaks=0")
else()
  set(ENV{ASAN_OPTIONS} "detect_leaks=0")
endif()
foreach(item IN ITEMS "--help-man|${MAN}" "--completion-script-bash|${BASH}"
                      "--completion-script-zsh|${ZSH}")
  string(REPLACE "|" ";" item "${item}")
  list(GET item 0 flag)
  list(GET item 1 out)
  get_filename_component(dir "${out}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  # The version line the program logs at start goes to standard error, not into the file.
  execute_process(COMMAND "${BIN}" ${flag} OUTPUT_FILE "${out}.tmp" ERROR_VARIABLE err
                  RESULT_VARIABLE status)
  file(SIZE "${out}.tmp" size)
  if(NOT status EQUAL 0 OR size EQUAL 0)
    file(REMOVE "${out}.tmp")
    message(FATAL_ERROR "${BIN} ${flag} failed (${status}):\n${err}")
  endif()
  file(RENAME "${out}.tmp" "${out}")
endforeach()
