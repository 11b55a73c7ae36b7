# Manual pages, and the --help texts of the programs they describe, from one
# markdown source each (docs/man/PAGE.md) through tools/mkman.py.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(TCP_MAN_DIR ${CMAKE_BINARY_DIR}/man)
set(TCP_GEN_DIR ${CMAKE_BINARY_DIR}/gen)
# SOURCE_DATE_EPOCH, when set (package builds set it), fixes the date.
string(TIMESTAMP TCP_MAN_DATE "%Y-%m-%d" UTC)
set(TCP_MKMAN ${PROJECT_SOURCE_DIR}/tools/mkman.py)

# tcp_man(PAGE): builds ${TCP_MAN_DIR}/PAGE (tcpclt.1) as part of ALL.
function(tcp_man page)
  set(src ${PROJECT_SOURCE_DIR}/docs/man/${page}.md)
  add_custom_command(OUTPUT ${TCP_MAN_DIR}/${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TCP_MAN_DIR}
    COMMAND Python3::Interpreter ${TCP_MKMAN} --version ${PROJECT_VERSION} --date ${TCP_MAN_DATE}
            --man ${TCP_MAN_DIR}/${page} ${src}
    DEPENDS ${src} ${TCP_MKMAN} VERBATIM)
  string(REPLACE "." "_" name ${page})
  add_custom_target(man_${name} ALL DEPENDS ${TCP_MAN_DIR}/${page})
endfunction()

# tcp_help(TARGET PAGE HEADER SYMBOL): TARGET includes "HEADER" (a path under
# the generated tree, such as stack/stackd_help.h) with the help texts of PAGE
# as SYMBOL_NAME.
function(tcp_help target page header symbol)
  set(src ${PROJECT_SOURCE_DIR}/docs/man/${page}.md)
  set(out ${TCP_GEN_DIR}/${header})
  get_filename_component(out_dir ${out} DIRECTORY)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND Python3::Interpreter ${TCP_MKMAN} --version ${PROJECT_VERSION} --date ${TCP_MAN_DATE}
            --header ${out} --symbol ${symbol} ${src}
    DEPENDS ${src} ${TCP_MKMAN} VERBATIM)
  target_sources(${target} PRIVATE ${out})
  target_include_directories(${target} PRIVATE ${TCP_GEN_DIR})
  target_compile_definitions(${target} PRIVATE TCP_VERSION="${PROJECT_VERSION}")
endfunction()
