#pragma once

// The launcher's one icon group: the system shows it for the executable.
#define LAUNCHER_ICON 101
