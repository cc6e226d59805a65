#include <unistd.h>
  #  include "shell/window.h"
#include "commands/command_table.h"
// #include "app/nothing.h" is not an include: the comment starts the line
