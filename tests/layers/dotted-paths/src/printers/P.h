#pragma once
#include "../printjobs/J.h"
