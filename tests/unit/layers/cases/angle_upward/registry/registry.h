#pragma once
#include <zip/zip.h>
