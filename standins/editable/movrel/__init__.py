# Editable development builds only (meson option `standins`): `movrel` as the
# application's regular package. See meson.options.
