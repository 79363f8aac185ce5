# The static link. libsodium's archive carries its own copy of Argon2 under the
# same global names as libargon2's (its shared library hides them), so the two
# archives cannot be linked together as they are. The link takes a copy of
# libsodium's archive with those names prefixed in every member, so that each
# library keeps calling its own code.

function(kova_defined_symbols archive out)
  execute_process(
    COMMAND ${CMAKE_NM} -g --defined-only --format=just-symbols ${archive}
    OUTPUT_VARIABLE symbols ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE "\n" ";" symbols "${symbols}")
  list(FILTER symbols EXCLUDE REGEX "^$|:$")
  list(REMOVE_DUPLICATES symbols)
  set(${out} ${symbols} PARENT_SCOPE)
endfunction()

function(kova_static_sodium)
  get_target_property(sodium_libs PkgConfig::SODIUM INTERFACE_LINK_LIBRARIES)
  get_target_property(argon2 PkgConfig::ARGON2 INTERFACE_LINK_LIBRARIES)
  set(sodium ${sodium_libs})
  list(FILTER sodium INCLUDE REGEX "/libsodium\\.a$")
  list(FILTER argon2 INCLUDE REGEX "/libargon2\\.a$")
  if(NOT sodium OR NOT argon2)
    message(FATAL_ERROR "KOVA_STATIC needs libsodium.a and libargon2.a (libsodium-dev, libargon2-dev)")
  endif()
  kova_defined_symbols(${sodium} in_sodium)
  kova_defined_symbols(${argon2} in_argon2)
  set(map "")
  foreach(symbol ${in_sodium})
    if(symbol IN_LIST in_argon2)
      string(APPEND map "${symbol} kova_sodium_${symbol}\n")
    endif()
  endforeach()
  set(renamed ${PROJECT_BINARY_DIR}/static/libsodium.a)
  file(WRITE ${PROJECT_BINARY_DIR}/static/sodium-symbols.map "${map}")
  execute_process(
    COMMAND ${CMAKE_OBJCOPY} --redefine-syms=${PROJECT_BINARY_DIR}/static/sodium-symbols.map
            ${sodium} ${renamed}
    COMMAND_ERROR_IS_FATAL ANY)
  list(TRANSFORM sodium_libs REPLACE "^${sodium}$" ${renamed})
  set_property(TARGET PkgConfig::SODIUM PROPERTY INTERFACE_LINK_LIBRARIES ${sodium_libs})
endfunction()

kova_static_sodium()
