# Shared by the install checks: run a command or fail with its output, and
# install a build into a scratch prefix that is then renamed, so that nothing
# can point back at the prefix it was installed to.

# run(COMMAND...) fails the script unless the command succeeds; its standard
# output is left in LAST_OUTPUT.
function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGV}\n${out}\n${err}")
  endif()
  set(LAST_OUTPUT "${out}" PARENT_SCOPE)
endfunction()

# install_moved(BUILD_DIR WORK_DIR RESULT): installs BUILD_DIR, moves the tree
# under WORK_DIR and sets RESULT to its new prefix.
function(install_moved build_dir work_dir result)
  file(REMOVE_RECURSE "${work_dir}")
  file(MAKE_DIRECTORY "${work_dir}")
  run(${CMAKE_COMMAND} --install "${build_dir}" --prefix "${work_dir}/first")
  file(RENAME "${work_dir}/first" "${work_dir}/moved")
  set(${result} "${work_dir}/moved" PARENT_SCOPE)
endfunction()
