// The service's API, as the page uses it, and what went wrong said plainly.

export class ErroDaApi extends Error {
  constructor(mensagem, status) {
    super(mensagem);
    this.status = status;
  }
}

// The JSON of a GET; throws ErroDaApi with a message for people.
export async function obter(caminho, opcoes = {}) {
  let resposta;
  try {
    resposta = await fetch(caminho, { cache: 'no-store', ...opcoes });
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new ErroDaApi('Não foi possível falar com o serviço de gravação. Ele está em execução?', 0);
  }
  return lerResposta(resposta);
}

export async function lerResposta(resposta) {
  if (resposta.status === 401)
    throw new ErroDaApi('Usuário ou senha não aceitos. Recarregue a página para entrar de novo.', 401);
  if (!resposta.ok) {
    let motivo = `erro ${resposta.status}`;
    try { motivo = (await resposta.json()).erro || motivo; } catch { /* not JSON */ }
    throw new ErroDaApi(motivo, resposta.status);
  }
  return resposta.json();
}

export const cameras = () => obter('/api/cameras');
export const camera = (n) => obter(`/api/cameras/${n}`);
export const gravacoes = (n, data) => obter(`/api/cameras/${n}/gravacoes?data=${data}`);
export const enderecoAoVivo = (n) => `/api/cameras/${n}/ao-vivo`;
export const enderecoDaFoto = (n) => `/api/cameras/${n}/foto.jpg?t=${Date.now()}`;
export const enderecoDaExportacao = (n, inicio, fim) =>
  `/api/cameras/${n}/exportar?inicio=${encodeURIComponent(inicio)}&fim=${encodeURIComponent(fim)}`;
