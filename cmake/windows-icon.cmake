# ql_windows_icon(TARGET PNG): the PNG as the icon resource of a Windows program, for Explorer and
# the taskbar. The resource script is written only when its text changes, so a configure run that
# changes nothing leaves the program linked as it was.
function(ql_windows_icon target png)
  set(dir ${CMAKE_CURRENT_BINARY_DIR})
  add_custom_command(OUTPUT ${dir}/${target}.ico
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/png_to_ico.py ${png} ${dir}/${target}.ico
    DEPENDS ${png} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/png_to_ico.py)
  file(CONFIGURE OUTPUT ${dir}/${target}.rc CONTENT "1 ICON \"${target}.ico\"\n")
  set_source_files_properties(${dir}/${target}.rc PROPERTIES OBJECT_DEPENDS ${dir}/${target}.ico)
  target_sources(${target} PRIVATE ${dir}/${target}.rc)
endfunction()
