// One JSON POST to a service of this origin. The answer is the parsed body, or null when the body is
// empty or not JSON: each caller decides what a missing answer means for its own API. A network
// failure rejects as fetch does.
export async function postJson(url, body, { headers = {}, ...options } = {}) {
  const response = await fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', ...headers },
    body: JSON.stringify(body),
    ...options,
  });
  let answer = null;
  try {
    answer = await response.json();
  } catch {
    // an empty or broken body: answer stays null
  }
  return { ok: response.ok, status: response.status, answer: answer && typeof answer === 'object' ? answer : null };
}
