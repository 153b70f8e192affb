import QtQuick
import QuarnVPN.AdaptiveLayout

// One page of the route table: the component registered for its name with the route's
// parameters, or an empty placeholder. Opaque, so a covered page does not show through.
FocusScope {
    id: frame
    property string pageName
    property string path
    property var params: ({})
    objectName: "page_" + pageName

    Rectangle { anchors.fill: parent; color: "transparent" }
    Loader {
        id: loader
        anchors.fill: parent
        focus: true
        Component.onCompleted: {
            const url = PageRegistry.componentOf(frame.pageName)
            if (url.toString() !== "") setSource(url, { params: frame.params })
        }
    }
}
