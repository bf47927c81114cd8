// What the image must never carry: a value set up by code before the entry,
// which nothing in the launcher's image would run.
volatile int some_volatile = 1;
int set_before_the_entry = some_volatile + 1;
