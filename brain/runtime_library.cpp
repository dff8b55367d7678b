// The brain library's own translation unit: the interface and back ends come in
// through the folder libraries linked whole into it.
