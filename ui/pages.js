// Until the real pages arrive: greets the host and lists what it sends.
'use strict';

const page = document.body.dataset.page;
const list = document.getElementById('log');

window.kavriHost.addEventListener('message', (event) => {
  const item = document.createElement('li');
  item.textContent = JSON.stringify(event.data);
  list.append(item);
  if (event.data && typeof event.data.type === 'string') document.getElementById('state').textContent = event.data.type;
});
window.kavriHost.postMessage(JSON.stringify({ cmd: 'ready', page }));
