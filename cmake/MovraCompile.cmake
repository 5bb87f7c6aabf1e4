# Compile settings shared by every target of the project.

# Strict warnings; errors too when MOVRA_WERROR is on (.ci/run turns it on).
function(movra_strict_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
                         -Wnon-virtual-dtor -Wformat=2 -Wcast-qual -Wundef)
  if(MOVRA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  # gcc 12 warns of uninitialised members inside libstdc++'s std::regex only when the
  # sanitizers' instrumentation is in; the plain build keeps the warning.
  if(MOVRA_SANITIZE)
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()

# Sources are UTF-8; narrow string literals of targets marked GBK are compiled to
# their GBK bytes, the code page of every text the program logs, matches and sends.
# u8"..." literals stay UTF-8 (for Qt texts and HTTP expectations).
function(movra_gbk_literals target)
  target_compile_options(${target} PRIVATE -finput-charset=UTF-8 -fexec-charset=GBK)
endfunction()

# movra_project_target(target [GBK]): warnings, and GBK literals when asked.
function(movra_project_target target)
  movra_strict_warnings(${target})
  if("GBK" IN_LIST ARGN)
    movra_gbk_literals(${target})
  endif()
endfunction()
