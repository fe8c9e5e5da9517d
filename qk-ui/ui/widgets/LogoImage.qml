import QtQuick

// The product logo fitted into a `size` square.
Image {
    property real size: 30

    width: size
    height: size
    source: "qrc:/qk/assets/logo.svg"
    sourceSize.width: Math.max(1, Math.ceil(size))
    sourceSize.height: Math.max(1, Math.ceil(size))
    fillMode: Image.PreserveAspectFit
    visible: size > 0
}
