-- Tables that movrel.lib.db reads and writes. The module creates neither;
-- the application (or the demo and the tests) creates them from this file.
-- The primary keys make the module's REPLACE statements overwrite in place.
CREATE TABLE IF NOT EXISTS parameters (
    k TEXT PRIMARY KEY,
    v
);
CREATE TABLE IF NOT EXISTS messages (
    uuid TEXT PRIMARY KEY,
    time,
    user,
    urgency,
    sender,
    title,
    content,
    status
);
