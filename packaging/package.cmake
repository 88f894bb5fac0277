# Install rules and the Debian package (CPack, DEB generator). scripts/package.sh drives
# it: the package installs the server in /usr/lib/pelmora, the front end with its gzip
# copies in /usr/share/pelmora/ui and the systemd unit in /usr/lib/systemd/system. The
# maintainer scripts make /var/lib/pelmora, /etc/default/pelmora and the self-signed
# certificate; nothing in /etc or /var is shipped, so removal keeps them and purging
# deletes them.

install(TARGETS pelmora RUNTIME DESTINATION lib/pelmora)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/packaging/make-certificate DESTINATION lib/pelmora)
install(FILES ${CMAKE_SOURCE_DIR}/ui/index.html ${CMAKE_SOURCE_DIR}/ui/terminal.html
  DESTINATION share/pelmora/ui)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/ui/assets DESTINATION share/pelmora/ui
  PATTERN ".package-lock.sha256" EXCLUDE)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/pelmora.default DESTINATION share/pelmora)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/pelmora.service DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/pelmora)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pelmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "web terminal service for a NAS: shells and SSH sessions in the browser")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "One long-lived server gives the NAS administrator (the account with UID 1000)
local shells and SSH sessions in the browser, over HTTPS. Every shell lives in tmux and
outlives the browser tab and a restart of the service.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Pelmora developers <root@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The libraries it links (libqrencode4 among them) come from dpkg-shlibdeps; these are the
# programs it runs (ssh, sshpass, tmux; openssl in postinst) and libcurl, which it opens
# only when needed.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "tmux, sshpass, openssh-client, openssl, libcurl4")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
  ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
  ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
