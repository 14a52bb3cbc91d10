# Editable development builds only (meson option `standins`): `movrel.lib` as
# the application's regular package, so that importlib.resources finds
# schema.sql beside this file (the link to movrel/lib/schema.sql).
