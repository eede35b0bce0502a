#pragma once
#include "core/Missing.h"
