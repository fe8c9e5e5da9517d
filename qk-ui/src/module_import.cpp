// Compiled into each executable that uses the UI: imports the statically linked QML module.
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Quelmark_UiPlugin)
