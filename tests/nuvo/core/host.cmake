# Host tests run the nuvo executable: they know its path and build after it.
foreach(src ${tests})
  get_filename_component(name ${src} NAME_WE)
  target_compile_definitions(nuvo_${name} PRIVATE NUVO_EXE="$<TARGET_FILE:nuvo>")
  add_dependencies(nuvo_${name} nuvo)
endforeach()
# The banner's build script runs under a chosen PATH, so cmake goes by its path.
target_compile_definitions(nuvo_host_run_test PRIVATE NUVO_CMAKE="${CMAKE_COMMAND}")
