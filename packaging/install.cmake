# Installs the program and its systemd units. The units name the installed program, so they are
# written at install time for the prefix the install uses (cmake --install --prefix …).
set(KORVENDAL_SYSTEMD_UNIT_DIR "lib/systemd/system"
    CACHE STRING "Folder for the systemd units, below the install prefix unless absolute")
set(KORVENDAL_SYSUSERS_DIR "lib/sysusers.d"
    CACHE STRING "Folder for systemd-sysusers entries, below the install prefix unless absolute")

set(KORVENDAL_HELPER_DIR "lib/korvendal"
    CACHE STRING "Folder for the service's helper scripts, below the install prefix")

install(TARGETS korvendal RUNTIME DESTINATION bin)
# Run by the service's unit before each start; the self-update never replaces it.
install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/korvendal-update-recover
        DESTINATION ${KORVENDAL_HELPER_DIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/korvendal-update.timer
        DESTINATION ${KORVENDAL_SYSTEMD_UNIT_DIR})
# The socket's group "korvendal".
install(FILES ${CMAKE_CURRENT_LIST_DIR}/korvendal.sysusers
        DESTINATION ${KORVENDAL_SYSUSERS_DIR} RENAME korvendal.conf)
foreach(unit korvendal-daemon.service korvendal-update.service korvendal-auto-update.service)
  install(CODE "
    set(KORVENDAL_BINARY \"\${CMAKE_INSTALL_PREFIX}/bin/korvendal\")
    set(KORVENDAL_RECOVER \"\${CMAKE_INSTALL_PREFIX}/${KORVENDAL_HELPER_DIR}/korvendal-update-recover\")
    set(unit_dir \"${KORVENDAL_SYSTEMD_UNIT_DIR}\")
    if(NOT IS_ABSOLUTE \"\${unit_dir}\")
      set(unit_dir \"\${CMAKE_INSTALL_PREFIX}/\${unit_dir}\")
    endif()
    set(dest \"\$ENV{DESTDIR}\${unit_dir}/${unit}\")
    message(STATUS \"Installing: \${dest}\")
    configure_file(\"${CMAKE_CURRENT_LIST_DIR}/${unit}.in\" \"\${dest}\" @ONLY)
  ")
endforeach()
