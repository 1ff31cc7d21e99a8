# SPDX-License-Identifier: Apache-2.0
# vyk_sim_man_page(NAME): the man page NAME.1 from NAME.1.in beside the
# calling CMakeLists.txt, installed with the simulator. The page names
# installed files by their full paths: the build tree's copy (for the lint
# test, listed in VYK_MAN_PAGES) under the configured prefix, the installed
# copy under the prefix of the install itself (cmake --install --prefix).
function(vyk_sim_man_page name)
  foreach(dir DOC DATA)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}DIR}")
      set(${dir} "${CMAKE_INSTALL_${dir}DIR}")
    else()
      set(${dir} "@VYK_PREFIX@/${CMAKE_INSTALL_${dir}DIR}")
    endif()
  endforeach()
  set(VYK_MAN_DOC_DIR ${DOC})
  set(VYK_MAN_BOARDS_DIR ${DATA}/vyk_jtaglib/boards)
  if(IS_ABSOLUTE "${VYK_SIM_INSTALL_LIBDIR}")
    set(VYK_MAN_SIM_LIBDIR ${VYK_SIM_INSTALL_LIBDIR})
  else()
    set(VYK_MAN_SIM_LIBDIR @VYK_PREFIX@/${VYK_SIM_INSTALL_LIBDIR})
  endif()
  set(template ${CMAKE_CURRENT_BINARY_DIR}/${name}.1.prefix)
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/${name}.1.in ${template} @ONLY)
  file(READ ${template} text)
  string(REPLACE "@VYK_PREFIX@" "${CMAKE_INSTALL_PREFIX}" text "${text}")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}.1 "${text}")
  set_property(GLOBAL APPEND PROPERTY VYK_MAN_PAGES ${CMAKE_CURRENT_BINARY_DIR}/${name}.1)
  set(staged ${CMAKE_CURRENT_BINARY_DIR}/installed-man/${name}.1)
  install(CODE "
    file(READ \"${template}\" text)
    string(REPLACE \"@VYK_PREFIX@\" \"\${CMAKE_INSTALL_PREFIX}\" text \"\${text}\")
    file(WRITE \"${staged}\" \"\${text}\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man1\"
         TYPE FILE FILES \"${staged}\")" COMPONENT simulator)
endfunction()
