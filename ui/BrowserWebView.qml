import QtQuick
import QtWebEngine

// The one web view of the browser page. It renders and takes keys, clicks, wheel and touch
// itself; what it reports goes to the browser host (`Browser`), which decides what follows.
WebEngineView {
    id: view
    objectName: "webView"
    // What a page without its own colours is drawn on: its default black text must stay readable.
    backgroundColor: "#ffffff"
    settings.unknownUrlSchemePolicy: WebEngineSettings.DisallowUnknownUrlSchemes
    settings.javascriptCanOpenWindows: false

    // Called by the host: runs a wrapped script and reports what it handed back.
    function run_page_script(kind, script) {
        runJavaScript(script, function (result) { Browser.script_done(kind, result) })
    }

    onUrlChanged: Browser.url_changed(url)
    onLoadingChanged: function (info) {
        if (info.status === WebEngineView.LoadStartedStatus)
            Browser.load_started()
        else
            Browser.load_finished(info.status === WebEngineView.LoadSucceededStatus)
    }
    onNavigationRequested: function (request) {
        if (request.navigationType === WebEngineNavigationRequest.LinkClickedNavigation)
            Browser.link_clicked()
    }
    // New windows are ignored, bad certificates refused, permissions denied.
    onNewWindowRequested: function (request) {}
    onCertificateError: function (error) { error.rejectCertificate() }
    onFeaturePermissionRequested: function (origin, feature) {
        view.grantFeaturePermission(origin, feature, false)
    }
    onRegisterProtocolHandlerRequested: function (request) { request.reject() }
    onRenderProcessTerminated: function (status, code) {
        Browser.render_process_terminated(status, code)
    }
    Component.onCompleted: Browser.attach(view)
}
