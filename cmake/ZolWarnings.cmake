# Warnings and sanitizers live here so every target gets the same set.

if(ZOL_SANITIZE)
  if(MSVC)
    add_compile_options(/fsanitize=${ZOL_SANITIZE})
  else()
    add_compile_options(-fsanitize=${ZOL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${ZOL_SANITIZE})
  endif()
endif()

function(zol_set_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 /WX /permissive- /utf-8)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
  endif()
endfunction()
