# qd_embed_dir(<target> <symbol> <dir> <prefix>)
# Compiles every file under <dir> into a static library <target> that
# defines `embedfs::FS <symbol>()`; file names are <prefix>/<relative path>.
# The bytes are pulled in with the assembler's .incbin, which is much faster
# to build than a generated array.
function(qd_embed_dir target symbol dir prefix)
  set(gen_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_gen)
  set(script ${PROJECT_SOURCE_DIR}/internal/shared/embedfs/gen_embed.cmake)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${dir}/*)
  add_custom_command(
    OUTPUT ${gen_dir}/embed.S ${gen_dir}/embed.cc
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DPREFIX=${prefix} -DSYMBOL=${symbol}
            -DOUT=${gen_dir} -P ${script}
    DEPENDS ${files} ${script}
    COMMENT "Embedding ${dir}"
    VERBATIM)
  add_library(${target} STATIC ${gen_dir}/embed.S ${gen_dir}/embed.cc)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC embedfs)
endfunction()
