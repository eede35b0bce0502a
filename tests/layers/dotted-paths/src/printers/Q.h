#pragma once
#include "core/../printjobs/J.h"
#include "./core/C.h"
#include "P.h"
