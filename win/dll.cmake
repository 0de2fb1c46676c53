# Shared by RVX32.dll and KTV32.dll: plain-name standard-call exports from a .def
# file, the import library made by dlltool -k from the same file, and a version
# resource.
#
# The linker's own import library (--out-implib) cannot serve here: under
# --kill-at it names the functions without their @N, and a program compiled
# with the __stdcall prototypes asks for _ktAcquire@8. So it is replaced after
# each link by dlltool's, which keeps the decorated symbol and imports the plain
# name.
function(ktv32_windows_dll target name description)
  set(def ${PROJECT_SOURCE_DIR}/win/${name}.def)
  set(KTV32_RC_NAME ${name})
  set(KTV32_RC_DESCRIPTION "${description}")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${name}-version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/win/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_NAME ${name} ARCHIVE_OUTPUT_NAME ${name}
    PREFIX "" IMPORT_PREFIX "lib" IMPORT_SUFFIX ".dll.a"
    ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin
    LINK_DEPENDS ${def})
  target_link_options(${target} PRIVATE ${def} "LINKER:--kill-at")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_DLLTOOL} -k --input-def ${def} --dllname ${name}.dll
            --output-lib $<TARGET_LINKER_FILE:${target}>
    COMMENT "Import library of ${name}.dll from ${name}.def"
    VERBATIM)
endfunction()
