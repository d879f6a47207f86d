// placeholder so the area library has a translation unit
