# `cmake --install <build> [--prefix <dir>]`: the two programs, the shipped settings, the systemd
# unit and the README. The unit's paths are rewritten for the prefix given at install time.
include(GNUInstallDirs)

install(TARGETS tessaran vendrik RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES config/tessaran.conf DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/tessaran)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(TESSARAN_UNIT_SOURCE ${PROJECT_SOURCE_DIR}/deploy/tessaran.service)
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(sysconf \"\${prefix}/${CMAKE_INSTALL_SYSCONFDIR}\")
  if(prefix STREQUAL \"/usr\")
    set(sysconf \"/etc\")
  endif()
  file(READ \"${TESSARAN_UNIT_SOURCE}\" unit)
  string(REPLACE \"/usr/local/bin\" \"\${prefix}/${CMAKE_INSTALL_BINDIR}\" unit \"\${unit}\")
  string(REPLACE \"/usr/local/etc\" \"\${sysconf}\" unit \"\${unit}\")
  string(REPLACE \"/usr/local/share/doc/tessaran\" \"\${prefix}/${CMAKE_INSTALL_DOCDIR}\" unit \"\${unit}\")
  set(target \"\$ENV{DESTDIR}\${prefix}/lib/systemd/system/tessaran.service\")
  message(STATUS \"Installing: \${target}\")
  file(WRITE \"\${target}\" \"\${unit}\")
")
