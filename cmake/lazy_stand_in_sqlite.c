// The variable of SQLite that the application's database code sets (the folder of its temporary
// files), defined here so that SQLite's stand-in (cmake/lazy_library.cmake) answers for it at
// load. SQLite reads it through the loader, so once loaded it reads this one.

char* sqlite3_temp_directory = 0;
