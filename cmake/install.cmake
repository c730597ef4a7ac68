# Install rules: headers, libraries, CMake package and pkg-config file.
include(CMakePackageConfigHelpers)

# Every public header: the SDK's headers are all self-contained.
install(DIRECTORY include/vostrel/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vostrel COMPONENT development
  FILES_MATCHING PATTERN "*.h")

# Components: runtime (what programs load) and development (what builds
# against the library); cmake/packaging.cmake makes one package of each.
install(TARGETS vostrel EXPORT VostrelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS modelinfer EXPORT VostrelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)

set(VOSTREL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Vostrel)
install(EXPORT VostrelTargets NAMESPACE Vostrel:: DESTINATION ${VOSTREL_CMAKE_DIR} COMPONENT development)
configure_package_config_file(cmake/VostrelConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/VostrelConfig.cmake
  INSTALL_DESTINATION ${VOSTREL_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/VostrelConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/VostrelConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/VostrelConfigVersion.cmake
  DESTINATION ${VOSTREL_CMAKE_DIR} COMPONENT development)

# vostrel.pc is written as it is installed, for the prefix it goes to (which
# `cmake --install --prefix` may change): that prefix decides whether hosts
# get a run path (cmake/pkgconfig.cmake).
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(_vostrel_pc_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
else()
  set(_vostrel_pc_dir "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
install(CODE "
  set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(PROJECT_DESCRIPTION \"${PROJECT_DESCRIPTION}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/pkgconfig.cmake\")
  set(_vostrel_pc \"\$ENV{DESTDIR}${_vostrel_pc_dir}/vostrel.pc\")
  message(STATUS \"Installing: \${_vostrel_pc}\")
  vostrel_write_pkgconfig(\"\${_vostrel_pc}\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_vostrel_pc}\")
" COMPONENT development)

# The licences travel with every installed tree (the Debian packages carry
# them in their own documentation folders instead).
install(FILES LICENSE THIRD_PARTY_NOTICES.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT notices)
