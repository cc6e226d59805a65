// Stand-in for the host UI until its build output exists: proves the transport and shows
// the window after its first paint.
const root = document.getElementById("root");
document.title = "Veldra";
const header = document.createElement("div");
header.setAttribute("data-veldra-drag-region", "");
header.style.cssText = "height:72px;display:flex;align-items:center;padding:0 16px;background:#161616";
const logo = document.createElement("img");
logo.src = "/logo-pc.svg";
logo.width = 256;
logo.height = 64;
logo.style.pointerEvents = "none";
header.append(logo);
const body = document.createElement("pre");
body.style.cssText = "margin:24px;white-space:pre-wrap";
root.append(header, body);

const shell = window.__VELDRA__;
shell
  .invoke("host_info")
  .then((info) => { body.textContent = JSON.stringify(info, null, 2); })
  .catch((err) => { body.textContent = "host_info failed: " + err; })
  .finally(() =>
    requestAnimationFrame(() =>
      requestAnimationFrame(() => shell.invoke("shell:window.show").catch(() => {}))));
