# The shipped form of the program: <build>/Installer.app with the program in
# Contents/MacOS, its property list, and in Contents/Resources the desktop
# front end's skin and icons and the library's settings. Copied into a game
# folder it is what a player starts.
set(bundle ${CMAKE_BINARY_DIR}/Installer.app/Contents)
set(bundle_resources VuraDazudoz.krv Error.png Warning.png Message.png Icon.png)
set(bundle_copies)
foreach(resource ${bundle_resources})
  list(APPEND bundle_copies COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/bin/${resource} ${bundle}/Resources/)
endforeach()
add_custom_target(installer_bundle ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${bundle}/MacOS ${bundle}/Resources
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:installer_program> ${bundle}/MacOS/installer
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/Installer/Program/Info.plist ${bundle}/Info.plist
  ${bundle_copies}
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/Data ${bundle}/Resources/Data
  DEPENDS installer_program skin
  COMMENT "Assembling Installer.app")
