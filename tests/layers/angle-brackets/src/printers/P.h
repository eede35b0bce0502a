#pragma once
#include <printjobs/J.h>
#include <core/C.h>
