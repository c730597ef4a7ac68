# vostrel_write_pkgconfig(<output>): writes vostrel.pc for the install
# folders CMAKE_INSTALL_PREFIX, CMAKE_INSTALL_LIBDIR and
# CMAKE_INSTALL_INCLUDEDIR (also usable with cmake -P).
#
# The file finds the prefix from its own folder, so that a moved tree and an
# unpacked package answer with their real paths; the climb depends on the
# library folder's depth (lib/ or lib/<multiarch>/). Absolute folders are
# written as they are: such a tree cannot be moved anyway.
include_guard(GLOBAL)

function(vostrel_write_pkgconfig output)
  set(VOSTREL_PC_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(VOSTREL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  else()
    file(RELATIVE_PATH up "/prefix/${VOSTREL_PC_DIR}" "/prefix")
    string(REGEX REPLACE "/$" "" up "${up}")
    set(VOSTREL_PC_PREFIX "\${pcfiledir}/${up}")
  endif()
  foreach(kind LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
      set(VOSTREL_PC_${kind} "${CMAKE_INSTALL_${kind}}")
    else()
      set(VOSTREL_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
    endif()
  endforeach()
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/vostrel.pc.in" "${output}" @ONLY)
endfunction()
