import QtQuick
import QtQuick.Controls

// A country's flag by its two-letter code (any case), `size` units square. Until the flag
// images land it shows the code in a rounded badge.
Rectangle {
    id: flag
    property string countryCode: ""
    property real size: 32
    objectName: "flag_" + countryCode.toLowerCase()
    width: size
    height: size
    radius: size / 6
    color: "#e0e0e0"
    Label {
        anchors.centerIn: parent
        text: flag.countryCode.toUpperCase()
        textFormat: Text.PlainText
        font.pixelSize: flag.size * 0.4
    }
}
